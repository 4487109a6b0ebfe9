#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

namespace corvane::navigation {

// Current tab, back/forward tab history, side-navigation choice and the
// depth of the desktop shell's navigator. The shell's QML carries out the
// navigation it asks for through its signals.
class DesktopShellController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int initialTab READ initialTab WRITE setInitialTab NOTIFY changed)
    Q_PROPERTY(int currentTab READ currentTab NOTIFY changed)
    Q_PROPERTY(bool navExpanded READ navExpanded NOTIFY changed)
    Q_PROPERTY(QList<int> tabHistory READ tabHistory NOTIFY changed)
    Q_PROPERTY(int historyCursor READ historyCursor NOTIFY changed)
    Q_PROPERTY(int routeDepth READ routeDepth NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY changed)

  public:
    static constexpr int kLastTab = 5;
    explicit DesktopShellController(QObject* parent = nullptr) : QObject(parent) {}

    int initialTab() const { return initialTab_; }
    // Taken once: later values do not change the controller.
    void setInitialTab(int tab);
    int currentTab() const { return currentTab_; }
    bool navExpanded() const { return navExpanded_; }
    QList<int> tabHistory() const { return history_; }
    int historyCursor() const { return cursor_; }
    int routeDepth() const { return routeDepth_; }
    bool canGoBack() const { return cursor_ > 0 || routeDepth_ > 1; }
    bool canGoForward() const { return cursor_ < history_.size() - 1; }

    Q_INVOKABLE static int clampTab(int tab) {
        return tab < 0 ? 0 : tab > kLastTab ? kLastTab : tab;
    }
    Q_INVOKABLE static QString tabRoute(int tab);
    // The tab a "/" argument asks for: an integer, or a map's "tab" integer; -1 for none.
    Q_INVOKABLE static int tabOfArgument(const QVariant& argument);
    Q_INVOKABLE static bool isTabRoute(const QString& name);

    Q_INVOKABLE void selectTab(int tab);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void goForward();
    Q_INVOKABLE void toggleNav();
    Q_INVOKABLE void updateRouteDepth(int depth);
    // A "/" route with a tab argument: the tab changes, the history does not.
    Q_INVOKABLE void takeRouteTab(int tab);
    Q_INVOKABLE void dispose() { disposed_ = true; }

  Q_SIGNALS:
    void changed();
    // Push `route` on the shell's navigator, removing every page above the bottom one.
    void showTabRequested(const QString& route);
    void popRequested();

  private:
    void show(int tab) { Q_EMIT showTabRequested(tabRoute(tab)); }
    void notifyAfterFrame();

    bool initialised_ = false;
    int initialTab_ = 0;
    int currentTab_ = 0;
    bool navExpanded_ = true;
    QList<int> history_{0};
    int cursor_ = 0;
    int routeDepth_ = 1;
    bool notifyScheduled_ = false;
    bool disposed_ = false;
};

}  // namespace corvane::navigation

namespace corvane::navigation {

// The tab rules for QML code that has no controller at hand.
class ShellTabs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
  public:
    using QObject::QObject;
    Q_INVOKABLE int clampTab(int tab) const { return DesktopShellController::clampTab(tab); }
    Q_INVOKABLE QString tabRoute(int tab) const { return DesktopShellController::tabRoute(tab); }
    Q_INVOKABLE int tabOfArgument(const QVariant& argument) const {
        return DesktopShellController::tabOfArgument(argument);
    }
};

}  // namespace corvane::navigation
