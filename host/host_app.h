#pragma once

#include <QColor>
#include <QString>
#include <memory>

class QQmlEngine;

namespace crvn::ui {
struct UiContext;
}

namespace crvn::host {

class AppearancePortal;
class HostWindow;
class PluginRegistry;
class WindowControls;

// The palette's window background, drawn before the first frame.
QColor windowBackground(bool dark);

// The whole program: appearance, UI start-up, the window with its root.
class HostApp {
  public:
    struct Options {
        QString engineLibrary;  // an explicit engine library; the configured one when empty
        QString rootUrl;        // the root of the UI; the built-in one when empty
    };

    explicit HostApp(const Options& options);
    ~HostApp();

    // False when the window or its root could not be made.
    bool start();

    HostWindow* window() const { return window_.get(); }
    WindowControls* controls() const { return controls_.get(); }
    ui::UiContext* context() const { return ctx_.get(); }
    PluginRegistry* plugins() const { return plugins_.get(); }
    bool darkAtStart() const { return darkAtStart_; }

    // The engine library a user configured ("engine/library" in corvane.conf).
    static QString configuredEngineLibrary();

  private:
    Options options_;
    std::unique_ptr<AppearancePortal> appearance_;
    std::unique_ptr<HostWindow> window_;
    std::unique_ptr<WindowControls> controls_;
    std::unique_ptr<PluginRegistry> plugins_;
    std::unique_ptr<ui::UiContext> ctx_;
    std::unique_ptr<QQmlEngine> qml_;
    bool darkAtStart_ = false;
};

}  // namespace crvn::host
