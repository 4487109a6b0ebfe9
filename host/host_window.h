#pragma once

#include <QQuickWindow>

namespace crvn::host {

// The frameless top-level window. The UI draws its own title bar; the left,
// right and bottom edges stay resize grips.
class HostWindow : public QQuickWindow {
    Q_OBJECT
  public:
    static constexpr QPoint kOrigin{10, 10};
    static constexpr QSize kSize{1280, 800};
    static constexpr int kGripWidth = 6;

    explicit HostWindow(const QColor& background);

    // Shows the window and reports once the first frame is on screen.
    void showWhenReady();
    bool firstFrameShown() const { return firstFrame_; }

    // Which edges a point of the window grabs for resizing, if any.
    static Qt::Edges gripAt(const QPoint& pos, const QSize& size, bool maximized);

  Q_SIGNALS:
    void firstFrameSwapped();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    bool firstFrame_ = false;
};

}  // namespace crvn::host
