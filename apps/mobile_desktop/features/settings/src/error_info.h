#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace crvn::ui {

// What an error code means to the user: a title, two causes, two actions.
struct ErrorInfo {
    QString title;
    QStringList causes;
    QStringList actions;
};

// Exact, case-sensitive match; a code no entry lists gets the generic entry,
// never another failure's explanation.
ErrorInfo errorInfoFor(const QString& code, bool zh);

// The error detail screen's logic: the entry for a code, copying the code
// and the diagnostics package.
class ErrorDetailController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* context MEMBER context_ NOTIFY changed)
  public:
    using QObject::QObject;
    Q_INVOKABLE QVariantMap infoFor(const QString& code, bool zh) const;
    // Puts the code on the clipboard, then says what it copied.
    Q_INVOKABLE void copyCode(const QString& code);
    // Engine diagnostics and both logs, onto the clipboard.
    Q_INVOKABLE void exportDiagnostics();

  Q_SIGNALS:
    void changed();
    void toast(const QString& message, const QString& haptic);

  private:
    QObject* context_ = nullptr;
};

}  // namespace crvn::ui
